// Makes the test CA and a server certificate for 127.0.0.1 and localhost in
// the given directory: ca.pem, server.pem, server.key. Run once per test run
// (a CTest fixture) before any test that talks TLS to a stand-in.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_test_ca DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d + "'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 "
      "-subj '/CN=Pellamor Test CA' -keyout ca.key -out ca.pem "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > server.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 "
      "-extfile server.ext -out server.pem 2>/dev/null; "
      "rm -f server.csr server.ext ca.srl";
  const int rc = std::system(script.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "make_test_ca: openssl failed (%d)\n", rc);
    return 1;
  }
  return 0;
}
