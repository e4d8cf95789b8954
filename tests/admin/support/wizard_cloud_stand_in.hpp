// The maker's cloud for the setup wizard's connectivity test: a TLS server (Python) on
// 127.0.0.1:8443 whose certificate a test CA signed, answering HEAD / with the status the test
// chooses. trust() adds the CA to the sandbox's CA bundle.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin/wizard/cloud.hpp"
#include "program.hpp"

namespace taluvex::admin::testing {

// Stands in for the cloud in three steps: the constructor lays key material and the server script
// in the given directory, start() runs the script, and stop() ends it. The directory belongs to
// the caller and must outlive the server, which reads its status from there.
class CloudStandIn {
 public:
  explicit CloudStandIn(const std::filesystem::path& dir) : dir_(dir) {
    const std::string d = dir.string();
    taluvex::testing::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                              "2", "-subj", "/CN=Test CA", "-keyout", d + "/ca.key", "-out",
                              d + "/ca.pem"});
    taluvex::testing::run_ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                              "/CN=127.0.0.1", "-keyout", d + "/server.key", "-out",
                              d + "/server.csr"});
    // A TLS client matches an IP address against the certificate's subjectAltName, so the CN in
    // the request is not enough for 127.0.0.1.
    taluvex::testing::write_file(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
    taluvex::testing::run_ok({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA",
                              d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial", "-days",
                              "2", "-extfile", d + "/ext", "-out", d + "/server.pem"});
    // The ready file is written after the socket is bound and wrapped in TLS, so its presence
    // means that a connection will be taken.
    taluvex::testing::write_file(dir / "serve.py", R"py(import http.server, ssl, sys
class Head(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(int(open(sys.argv[2] + "/status").read()))
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Head)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2] + "/server.pem", sys.argv[2] + "/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
open(sys.argv[2] + "/ready", "w").close()
server.serve_forever()
)py");
    status(200);
  }
  // The script opens this file for each HEAD, so a new code takes effect on a running server
  // without a restart.
  void status(int code) { taluvex::testing::write_file(dir_ / "status", std::to_string(code)); }
  // Appends to the bundle, so authorities already in it stay trusted.
  void trust() {
    const std::string bundle = wizard::CA_BUNDLE;
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    const std::string before =
        std::filesystem::exists(bundle) ? taluvex::testing::read_file(bundle) : "";
    taluvex::testing::write_file(bundle, before + taluvex::testing::read_file(dir_ / "ca.pem"));
  }
  void start() {
    server_ = std::make_unique<DaemonProcess>(
        "/usr/bin/python3", std::map<std::string, std::string>{},
        std::vector<std::string>{(dir_ / "serve.py").string(), "8443", dir_.string()});
    // A failed ASSERT leaves start() alone; the calling test goes on.
    ASSERT_TRUE(eventually([this] { return std::filesystem::exists(dir_ / "ready"); }));
  }
  // Valid between start() and stop() only, as server_ is null otherwise.
  pid_t pid() const { return server_->pid(); }
  void stop() {
    server_.reset();
    // Without this a second start() would find the old marker and return before the new server
    // listens.
    std::filesystem::remove(dir_ / "ready");
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<DaemonProcess> server_;
};

}  // namespace taluvex::admin::testing
