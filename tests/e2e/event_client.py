"""A front end's event stream in a process of its own, for tests that stop it: opens callFromBackend
on the address and appends every message to the output file as one line "type<TAB>msg-prefix"
(the first 40 characters of msg), flushed at once; ends with the line "END<TAB>status".

Usage: event_client.py address output-file
"""

import os
import sys

sys.path.insert(0, os.environ["PLIMO_PYTHON_STUBS"])

import grpc  # noqa: E402

import common_pb2  # noqa: E402
import system_manager_pb2_grpc  # noqa: E402


def main(address, output_path):
    channel = grpc.insecure_channel(address, options=[("grpc.max_receive_message_length", 2147483647)])
    stub = system_manager_pb2_grpc.SystemManagerStub(channel)
    with open(output_path, "w", encoding="utf-8") as output:
        stream = stub.callFromBackend(common_pb2.NullParam())
        status = "OK"
        try:
            for message in stream:
                output.write("%s\t%s\n" % (message.type, message.msg[:40]))
                output.flush()
        except grpc.RpcError as error:
            status = error.code().name
        output.write("END\t%s\n" % status)
    channel.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
