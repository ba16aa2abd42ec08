#pragma once
// The server's log: one line per event on standard error, which systemd's
// journal keeps, in English. Secrets (keys, tokens) never reach it. The lines of
// refused sign-ins and enrolments keep a stable form that fail2ban's filter
// (package/fail2ban/velkor-server.conf) reads, the client's address last:
//
//   sign-in failed: user="NAME" address=ADDR     (a wrong name, password or code)
//   sign-in locked: user="NAME" address=ADDR     (an attempt on an account locked for ADDR)
//   sign-in throttled: address=ADDR              (ADDR's attempts held back)
//   code refused: user="NAME" address=ADDR       (a wrong fresh code for a mass action)
//   code throttled: user="NAME" address=ADDR
//   enrolment refused: machine="ID" reason=KIND address=ADDR
//   enrolment limited: refused=N within=Ss address=ADDR   (ADDR turned away for its refusals)

#include <string_view>

namespace velkor::server {

void logLine(std::string_view text);

// text in double quotes, with backslashes and double quotes escaped, for a value
// a client chose (a user name, a machine ID) inside a line: it cannot close its
// quotes early and forge the fields after it (a second "address=").
[[nodiscard]] std::string quotedValue(std::string_view text);

} // namespace velkor::server
