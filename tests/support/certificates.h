// certificates.h - test CAs and server certificates, made by the openssl CLI in a directory, for
// the TLS tests; finding a program on PATH
#ifndef KESTRUNE_CERTIFICATES_H
#define KESTRUNE_CERTIFICATES_H

#include <string>

// program_path: where `name` is on PATH or in /usr/bin, /usr/sbin or /bin; "" when nowhere.
std::string program_path(const std::string &name);

// make_certificates: with the openssl program at `openssl`, write into `dir` (P-256 keys, two
// days valid, each NAME as NAME.pem and NAME.key):
// - ca, other_ca: two self-signed CAs;
// - loopback: issued by ca for IP 127.0.0.1, IP ::1 and DNS localhost;
// - stranger: issued by other_ca for the same names;
// - elsewhere: issued by ca for DNS other.example only.
// Returns "" when all were made, else what openssl said.
std::string make_certificates(const std::string &openssl, const std::string &dir);

#endif
