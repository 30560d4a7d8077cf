// certificates.cpp - test CAs and server certificates made by the openssl CLI

#include "certificates.h"

#include "testkit.h"

#include <cstdlib>
#include <vector>

#include <unistd.h>

// Looks up programs and drives the openssl command line as a child process to make the
// certificates of the TLS tests. make_certificates first writes the configuration into the
// directory, because the later openssl runs name it, and each other's output, by bare file name.
// The CAs come next, since make_server signs with a CA's certificate and key. Every step hands
// back "" or an error text, and the first text that is not empty skips the remaining steps and
// becomes the result.
std::string program_path(const std::string &name)
{
    const char *path = getenv("PATH");
    // The fixed directories come last, so a program found on PATH wins. An unset PATH leaves an
    // empty first entry, which the loop passes over.
    const std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/sbin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        // An empty entry (two colons in a row, colon == start) is skipped; its candidate would be
        // "/name" in the root directory.
        if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

// The configuration of the CAs and of the two kinds of server certificate.
static const char openssl_config[] = "[req]\n"
                                     "distinguished_name = dn\n"
                                     "prompt = no\n"
                                     "[dn]\n"
                                     "CN = kestrune test\n"
                                     "[ca]\n"
                                     "basicConstraints = critical, CA:TRUE\n"
                                     "keyUsage = critical, keyCertSign, cRLSign\n"
                                     "subjectKeyIdentifier = hash\n"
                                     "[loopback]\n"
                                     "basicConstraints = CA:FALSE\n"
                                     "extendedKeyUsage = serverAuth\n"
                                     "subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost\n"
                                     "[elsewhere]\n"
                                     "basicConstraints = CA:FALSE\n"
                                     "extendedKeyUsage = serverAuth\n"
                                     "subjectAltName = DNS:other.example\n";

// run_openssl: openssl with args in dir. Returns "" or what it said when it failed.
static std::string run_openssl(const std::string &openssl, const std::vector<std::string> &args,
                               const std::string &dir)
{
    child_t c = spawn_program(openssl, args, dir);
    const run_result r = wait_child(c, 60000);
    if (r.status == 0) return "";
    return "openssl " + args.front() + " failed (status " + std::to_string(r.status) +
           "): " + r.err;
}

// The key of every certificate: an elliptic curve key, quick to make.
static const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:prime256v1", "-nodes"};

// make_ca: a self-signed CA, name.pem and name.key.
static std::string make_ca(const std::string &openssl, const std::string &dir,
                           const std::string &name)
{
    // With -x509, req writes a self-signed certificate instead of a signing request. The ca
    // section marks it CA:TRUE with keyCertSign, which a verifier wants of an issuer.
    std::vector<std::string> args = {"req", "-x509", "-config", "openssl.cnf", "-extensions", "ca"};
    args.insert(args.end(), new_key.begin(), new_key.end());
    // The subject replaces the CN of the configuration, so the two CAs have different names and
    // cannot be taken for each other as issuer.
    args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
                             "/CN=kestrune test " + name});
    return run_openssl(openssl, args, dir);
}

// make_server: name.pem and name.key, of the `extensions` section, issued by the CA `ca` with
// the serial number `serial`.
static std::string make_server(const std::string &openssl, const std::string &dir,
                               const std::string &name, const std::string &ca,
                               const std::string &extensions, int serial)
{
    // The request carries only the key and the subject. The extensions are added at signing, from
    // -extfile, because x509 -req does not copy them from a request by default.
    std::vector<std::string> request = {"req", "-new", "-config", "openssl.cnf"};
    request.insert(request.end(), new_key.begin(), new_key.end());
    request.insert(request.end(),
                   {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    const std::string said = run_openssl(openssl, request, dir);
    if (!said.empty()) return said;
    return run_openssl(openssl,
                       {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                        ca + ".key", "-set_serial", std::to_string(serial), "-days", "2",
                        "-extfile", "openssl.cnf", "-extensions", extensions, "-out",
                        name + ".pem"},
                       dir);
}

std::string make_certificates(const std::string &openssl, const std::string &dir)
{
    write_file(dir + "/openssl.cnf", openssl_config);
    std::string said = make_ca(openssl, dir, "ca");
    if (said.empty()) said = make_ca(openssl, dir, "other_ca");
    if (said.empty()) said = make_server(openssl, dir, "loopback", "ca", "loopback", 2);
    // The stranger differs from loopback in its issuer and elsewhere in its host names, so a test
    // that refuses one of them has a single reason to. The serial numbers differ because one CA
    // must not issue the same number twice: ca gives out 2 and 4.
    if (said.empty()) said = make_server(openssl, dir, "stranger", "other_ca", "loopback", 3);
    if (said.empty()) said = make_server(openssl, dir, "elsewhere", "ca", "elsewhere", 4);
    return said;
}
