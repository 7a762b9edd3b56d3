#pragma once
// Hands the SMTP senders to the mail store; called once at start-up.

namespace smtp_transport {

void registerTransport();

}  // namespace smtp_transport
