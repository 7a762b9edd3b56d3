// USB keys against key files: signing and a 1 MB mail decryption with the identity logged in from a
// USB key against the same work with it logged in from its key file (goal: at most 1.1, the key is
// unsealed once at log-in, never per use); and the key list of four plugged keys through gRPC
// against BindingPhone, the service's empty rpc, alternating on the same channel (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackRpcServer.h"
#include "RatioReporter.h"
#include "ferrix/DeviceKeys.h"
#include "ferrix/devices/Devices.h"
#include "ferrix/KeyServer.h"
#include "ferrix/ferrix.h"
#include "rpc/SecurityManagerServiceImpl.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"

namespace {

// Alice holds the key-file copy and the key on USB key 1, protected by her password and the device
// PIN.
constexpr char kAlice[] = "alice@example.test";
constexpr char kPassword[] = "pw-alice";
constexpr char kDevicePin[] = "device-pin";
constexpr std::size_t kMailSize = 1 << 20;

// Any result other than FERRIX_OK throws with the step's name and code, so a failing set-up ends
// the run before any benchmark.
void check(int r, const char* what) {
  if (r != FERRIX_OK) throw std::runtime_error(std::string(what) + ": " + std::to_string(r));
}

struct World {
  std::string root;
  std::unique_ptr<ferrix::KeyServer> server;
  // The engine handle from CreateFerrix, shared by every call in this file.
  int handle = 0;
  std::string protectedMail;
  SecurityManagerServiceImpl service;  // before the server that serves it, which goes first
  std::unique_ptr<benchsupport::LoopbackRpcServer> rpcServer;
  std::unique_ptr<GRPC::PrivateKeyManager::Stub> stub;

  // Creates a temporary root, copies the config into it and changes into it. FERRIX_DEVICE_DIR is
  // set to the media folder where the USB keys are placed. The key server starts before the engine
  // is pointed at its address.
  World() {
    char pattern[] = "/tmp/plimo-usbbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    FileUtil::copyDirectory(PLIMO_CONFIG_DIR, root + "/config");
    if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir");
    FileUtil::makeDirs(root + "/data");
    FileUtil::makeDirs(root + "/media");
    ::setenv("FERRIX_DEVICE_DIR", (root + "/media").c_str(), 1);
    ferrix::KeyServerOptions options;
    options.folder = root + "/server";
    server = std::make_unique<ferrix::KeyServer>(options);
    std::string error;
    if (!server->start(error)) throw std::runtime_error(error);

    check(CreateFerrix(&handle), "CreateFerrix");
    check(SetGlobalAttribute(FERRIX_ATTR_KEY_SERVER, server->address().c_str()), "key server");
    // Alice's key once in a key file (under her password) and once on the first USB key.
    useKeyFiles();
    // Enrolled in key-file mode, so Alice's key first lands in the key folder.
    enrol(kAlice, kPassword);
    const char* others[] = {"bob@example.test", "carol@example.test", "dave@example.test"};
    // Makes Key 1 to Key 4, each with the device PIN.
    for (int i = 0; i < 4; ++i) makeKey(i);
    check(SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "2"), "USB mode");
    int keys = 0;
    // Key 1 is opened with no identity, and Alice's key is then downloaded onto it with her
    // password.
    check(LoginLocalDevice(handle, 1, "", kDevicePin, &keys), "open key 1");
    check(DownloadMailKey(handle, kAlice, kPassword), "Alice's key onto key 1");
    // Each of keys 2 to 4 is logged in before one other identity is enrolled, so all four keys
    // carry one identity.
    for (int i = 0; i < 3; ++i) {
      check(LoginLocalDevice(handle, i + 2, "", kDevicePin, &keys), "open a key");
      enrol(others[i], "pw-other");
    }
    // Logs out before the mail is made and the service starts, so each benchmark sets its own
    // log-in.
    Logout(handle);
    protectedMail = encryptedMail();
    startService();
  }

  void useKeyFiles() {
    Logout(handle);
    LogoutWithUser(handle, kAlice);
    check(SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "1"), "key-file mode");
    // The service's set-up points the engine at its own key folder.
    check(SetGlobalAttribute(FERRIX_ATTR_KEY_FOLDER, (root + "/ibc").c_str()), "key folder");
  }

  void enrol(const char* identity, const char* password) {
    check(RegisterMailIdEx(handle, identity, password, "bench"), "RegisterMailIdEx");
    check(ActiveIdentityAndDownloadEx(handle, identity, password, server->lastCode(identity).c_str(), 1),
          "ActiveIdentityAndDownloadEx");
  }

  // Writes the keys and the ini into a made- folder, then renames it into media in one step. The
  // media folder therefore never shows a half-written key. Index 0 gives Key 1 with serial
  // BENCH0001.
  void makeKey(int index) {
    ferrix::UsbDevice device;
    device.name = "Key " + std::to_string(index + 1);
    device.vid = "3A1C";
    device.pid = "0101";
    device.serial = "BENCH000" + std::to_string(index + 1);
    device.prefix = "7&0000000" + std::to_string(index + 1) + "&0";
    const std::string folder = root + "/made-" + device.serial;
    FileUtil::makeDirs(folder);
    if (!ferrix::writeDeviceKeys(folder, {}, kDevicePin) || !ferrix::writeDeviceIni(folder, device) ||
        ::rename(folder.c_str(), (root + "/media/" + device.serial).c_str()) != 0) {
      throw std::runtime_error("making a USB key");
    }
  }

  // The config names the envelope template, body and inline image in the copied config folder,
  // plus a content id. The source grows past kMailSize and is encrypted and signed into mail.eml
  // once.
  std::string encryptedMail() {
    const std::string dir = root + "/config/default-envelope/";
    const std::string config = "KUV_XML_TEMPLATE_FILE=" + dir + "kuv.template\r\nPLIMO_BODY_FILE=" + dir +
                               "body.html\r\nPLIMO_INLINERES_FILE1=" + dir +
                               "evp.jpg\r\nPLIMO_INLINERES_IDENTITY1=<bench@cid>\r\n";
    std::string source = "From: alice@example.test\r\nTo: alice@example.test\r\nSubject: bench\r\n\r\n";
    while (source.size() < kMailSize) source += "a line of a long protected mail body\r\n";
    FileUtil::writeFileAtomic(root + "/source.eml", source);
    check(EncryptSignMailFile(handle, (root + "/source.eml").c_str(), 0x10000003u, (root + "/mail.eml").c_str(),
                              config.c_str(), static_cast<unsigned>(config.size())),
          "EncryptSignMailFile");
    std::string mail;
    FileUtil::readWholeFile(root + "/mail.eml", mail);
    return mail;
  }

  // The service over the bridge in USB mode, on a loopback port, with its own engine handle.
  void startService() {
    // The user path is set first, so the setup ini is written under root/data. The ini is pointed
    // at the key server before init_engine reads it.
    assign_user_path(root + "/data");
    SecurityTool::writeDefaultSetupIni(root + "/data/setup.ini");
    IniFile ini(root + "/data/setup.ini");
    ini.setValue("setup", "m_IBCAddress", server->address());
    ini.setValue("setup", "m_IBCKey", "1");
    ini.save();
    if (SecurityTool::init_engine() != 0) throw std::runtime_error("init_engine");
    std::string why;
    // The returned server is null on failure, with why saying what went wrong; the stub uses its
    // channel.
    rpcServer = benchsupport::LoopbackRpcServer::start({&service}, &why);
    if (!rpcServer) throw std::runtime_error("gRPC server: " + why);
    stub = GRPC::PrivateKeyManager::NewStub(rpcServer->channel());
  }
};

// Heap-allocated and never destroyed; main ends with _exit, so no destructor runs.
World& world() {
  static World* instance = new World();
  return *instance;
}

// Switches to USB mode and logs Alice in from key 1 with the device PIN.
void useUsbKey(World& w) {
  check(SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "2"), "USB mode");
  int keys = 0;
  check(LoginLocalDevice(w.handle, 1, kAlice, kDevicePin, &keys), "USB log-in");
}

// Switches to key-file mode, logging everyone out, then logs Alice in with her password.
void useKeyFile(World& w) {
  w.useKeyFiles();
  check(LoginLocalDeviceMulti(w.handle, 1, kAlice, kPassword), "key-file log-in");
}

// Signs a fixed 256-byte text. size is reset every pass because the call takes it by address.
void sign(benchmark::State& state, World& w) {
  const std::string text(256, 'c');
  unsigned char signature[128];
  for (auto _ : state) {
    unsigned size = sizeof signature;
    if (CryptSignDataEx(w.handle, kAlice, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<unsigned>(text.size()), signature, &size) != FERRIX_OK) {
      state.SkipWithError("CryptSignDataEx");
    }
  }
}

// The three outputs start null and are freed after every call, failed or not, so nothing builds up
// across iterations.
void decrypt(benchmark::State& state, World& w) {
  for (auto _ : state) {
    unsigned char* data = nullptr;
    unsigned size = 0;
    char* signers = nullptr;
    char* recipients = nullptr;
    if (DecryptSignMailStringEx(w.handle, w.protectedMail.data(), static_cast<unsigned>(w.protectedMail.size()),
                                &data, &size, &signers, &recipients) != FERRIX_OK) {
      state.SkipWithError("DecryptSignMailStringEx");
    }
    FreeEngineMemory(data);
    FreeEngineMemory(signers);
    FreeEngineMemory(recipients);
  }
}

// The log-in runs each time the function is entered, before the timed loop, so only the signing is
// measured.
void SignKeyFile(benchmark::State& state) {
  World& w = world();
  useKeyFile(w);
  sign(state, w);
}

void SignUsbKey(benchmark::State& state) {
  World& w = world();
  useUsbKey(w);
  sign(state, w);
}

void DecryptKeyFile(benchmark::State& state) {
  World& w = world();
  useKeyFile(w);
  decrypt(state, w);
}

void DecryptUsbKey(benchmark::State& state) {
  World& w = world();
  useUsbKey(w);
  decrypt(state, w);
}

// The two rpcs alternate on the same channel, so that the load of a shared machine falls on both
// alike; the ratio is that of their summed times.
double keyListSeconds = 0;
double emptyRpcSeconds = 0;
bool anRpcFailed = false;  // then the sums hold failures' times, and no ratio is printed

// Uses the steady clock, so clock adjustments during the run cannot distort the sums.
double secondsOf(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// USB mode is set so the key list covers the plugged keys. Both sums grow across every iteration
// and repetition, and main divides them once at the end.
void KeyListAgainstEmptyRpc(benchmark::State& state) {
  World& w = world();
  check(SetGlobalAttribute(FERRIX_ATTR_KEY_STORAGE, "2"), "USB mode");
  for (auto _ : state) {
    keyListSeconds += secondsOf([&] {
      grpc::ClientContext context;
      GRPC::PrivtKeyResponseResult response;
      const grpc::Status status = w.stub->GetPrivateKey(&context, GRPC::PrivateKeyInfo(), &response);
      // A reply without Key 4 means the list missed the fourth key, so that call counts as failed.
      if (!status.ok() || response.code() != 0 || response.global_attr_str().find("Key 4") == std::string::npos) {
        anRpcFailed = true;
        state.SkipWithError("GetPrivateKey");
      }
    });
    emptyRpcSeconds += secondsOf([&] {
      grpc::ClientContext context;
      GRPC::PrivtKeyResponseResult response;
      if (!w.stub->BindingPhone(&context, GRPC::BindingPhoneParams(), &response).ok()) {
        anRpcFailed = true;
        state.SkipWithError("BindingPhone");
      }
    });
  }
}

// Microseconds, since a single signing or rpc is far shorter than a millisecond.
#define USB_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
USB_BENCH(SignKeyFile);
USB_BENCH(SignUsbKey);
USB_BENCH(DecryptKeyFile);
USB_BENCH(DecryptUsbKey);
USB_BENCH(KeyListAgainstEmptyRpc);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each ratio puts the USB key over the key file, against the 1.1 goal.
  reporter.printRatio("signing, USB key / key file", "SignUsbKey", "SignKeyFile", 1.1);
  reporter.printRatio("1 MB decryption, USB key / key file", "DecryptUsbKey", "DecryptKeyFile", 1.1);
  if (anRpcFailed) {
    std::printf("GetPrivateKey with four keys / BindingPhone: not measured, an rpc failed\n");
  } else if (emptyRpcSeconds > 0) {
    std::printf("GetPrivateKey with four keys / BindingPhone: %.3f (goal <= 1.5)\n", keyListSeconds / emptyRpcSeconds);
  }
  // The rpc server stops first, then the key server.
  world().rpcServer->stop();
  world().server->stop();
  std::error_code ignored;
  std::filesystem::remove_all(world().root, ignored);  // outside the user data directory: not FileUtil's
  benchmark::Shutdown();
  // _exit does not flush stdio buffers, so the printed ratios are flushed here.
  std::fflush(stdout);
  _exit(0);  // the device watchers and the engine's threads are not joined
}
