# Test SMTP sink: aiosmtpd Controller on 127.0.0.1, AUTH PLAIN/LOGIN, optional STARTTLS / implicit TLS,
# stores each message in a Maildir. Run with Debian's /usr/bin/python3 (python3-aiosmtpd).
# --hold-data: answers DATA with 354 and then never reads again, so a client stays inside DATA until it
# gives up, and nothing is ever stored; each DATA held adds a line to <maildir>.held.
import sys, ssl, time, signal, argparse, asyncio
from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
ap=argparse.ArgumentParser(); ap.add_argument('--port',type=int,default=24025); ap.add_argument('--maildir',required=True)
ap.add_argument('--cert'); ap.add_argument('--key'); ap.add_argument('--implicit-tls',action='store_true'); ap.add_argument('--user',default='alice@example.test'); ap.add_argument('--password',default='secret1')
ap.add_argument('--hold-data',action='store_true')
a=ap.parse_args()
def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login.decode()==a.user and data.password.decode()==a.password
    # handled=False: aiosmtpd then answers 535 itself (with the default it answers nothing and hangs).
    return AuthResult(success=ok, handled=False)
kw=dict(hostname='127.0.0.1', port=a.port, authenticator=auth, auth_require_tls=False, auth_required=False)
ctx=None
if a.cert:
    ctx=ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain(a.cert,a.key)
if ctx and a.implicit_tls: kw['ssl_context']=ctx
elif ctx: kw['tls_context']=ctx; kw['require_starttls']=False
sigs={signal.SIGTERM, signal.SIGINT}; signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
class HoldingSMTP(SMTP):
    async def smtp_DATA(self, arg):
        if not self.envelope.rcpt_tos:
            await self.push('503 Error: need RCPT command')
            return
        await self.push('354 End data with <CR><LF>.<CR><LF>')
        with open(a.maildir + '.held', 'a') as held:
            held.write('held\n')
        # Reads nothing more; the client's leaving cancels this wait.
        await asyncio.Event().wait()
class HoldingController(Controller):
    def factory(self):
        return HoldingSMTP(self.handler, **self.SMTP_kwargs)
c=(HoldingController if a.hold_data else Controller)(Mailbox(a.maildir), **kw)
t=time.time(); c.start(); print('ready %.3fs port %d'%(time.time()-t,a.port), flush=True)
signal.sigwait(sigs); c.stop()
