"""Carries a protected mail through the test peers and describes it with Python's email module.

  mail_transport.py smtp PORT SENDER RECIPIENTS(comma-separated) FILE
  mail_transport.py imap PORT USER PASSWORD IN_FILE OUT_FILE   (APPEND, then FETCH BODY[] of the newest)
  mail_transport.py describe FILE                              (JSON on the standard output)
"""
import email
import email.policy
import imaplib
import json
import smtplib
import sys


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def smtp(port, sender, recipients, path):
    with smtplib.SMTP('127.0.0.1', int(port), timeout=30) as session:
        session.sendmail(sender, recipients.split(','), read(path))


def imap(port, user, password, source, target):
    session = imaplib.IMAP4('127.0.0.1', int(port))
    session.login(user, password)
    session.append('INBOX', None, None, read(source))
    session.select('INBOX')
    _, found = session.search(None, 'ALL')
    newest = found[0].split()[-1]
    _, fetched = session.fetch(newest, '(BODY.PEEK[])')
    with open(target, 'wb') as f:
        f.write(fetched[0][1])
    session.logout()


def describe(path):
    message = email.message_from_bytes(read(path), policy=email.policy.default)
    parts = []
    for part in message.walk():
        entry = {'type': part.get_content_type(), 'cid': part['Content-ID'] or '',
                 'filename': part.get_filename() or ''}
        if not part.is_multipart():
            payload = part.get_payload(decode=True) or b''
            entry['size'] = len(payload)
            if part.get_content_type() in ('application/xml', 'text/html'):
                entry['text'] = payload.decode('utf-8', 'replace')
            if part.get_content_type() == 'image/jpeg':
                entry['jpeg'] = payload[:3] == b'\xff\xd8\xff'
        parts.append(entry)
    headers = {}
    for name in ('From', 'To', 'Cc', 'Bcc', 'Subject', 'Date', 'Message-ID', 'References', 'X-IBC-SecMail',
                 'X-IBC-ENC-TYPE'):
        if message[name] is not None:
            headers[name] = str(message[name])
    print(json.dumps({'headers': headers, 'parts': parts, 'defects': len(message.defects)}))


if __name__ == '__main__':
    commands = {'smtp': smtp, 'imap': imap, 'describe': describe}
    commands[sys.argv[1]](*sys.argv[2:])
