#pragma once

// Announces the server on the local network with DNS-SD ("_qvb._tcp" on its port), so
// that clients of a site with several recording servers find them all. Avahi, Debian's
// mDNS engine, does the announcing; where it does not run, nothing is announced and the
// server works as before. When avahi-daemon starts (or restarts) later, the
// announcement follows by itself.
namespace ServiceAnnouncer {

// The service type clients browse for.
constexpr const char* serviceType = "_qvb._tcp";

// Starts announcing the command and web port `port`; `secure` says whether the port
// offers TLS (a TXT record, so that a client knows before it connects). Called once at
// start-up, after the privileges are dropped; returns at once.
void start(int port, bool secure);

} // namespace ServiceAnnouncer
