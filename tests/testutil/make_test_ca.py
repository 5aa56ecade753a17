"""A throwaway certificate authority for TLS tests, made with the openssl
command (the same files as testutil/test-ca.hh makes in C++).

    from make_test_ca import make_test_ca
    ca = make_test_ca(tmp_path)        # a pathlib.Path directory
    env["SSL_CERT_FILE"] = ca["ca"]    # clients then trust the server below
    server: ca["server_chain"], ca["server_key"]  (localhost, 127.0.0.1, ::1)

Import it with sys.path.insert(0, os.path.join(TULK_SOURCE_DIR, "tests", "testutil")).
"""
import pathlib
import subprocess


def _run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def _leaf(d, stem, names, ips):
    _run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", f"{stem}.key", "-out", f"{stem}.csr", "-subj", f"/CN={(names or ips)[0]}"], d)
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
    (d / f"{stem}.cnf").write_text(
        f"subjectAltName={san}\nbasicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _run(["openssl", "x509", "-req", "-in", f"{stem}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
          "-CAcreateserial", "-days", "2", "-extfile", f"{stem}.cnf", "-out", f"{stem}.pem"], d)
    (d / f"{stem}-chain.pem").write_text((d / f"{stem}.pem").read_text() + (d / "ca.pem").read_text())


def make_test_ca(directory, names=("localhost",), ips=("127.0.0.1", "::1")):
    """Makes ca.pem/ca.key and server.pem/server-chain.pem/server.key in
    directory; returns their paths as strings."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
          "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tulk test CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], d)
    _leaf(d, "server", list(names), list(ips))
    return {"ca": str(d / "ca.pem"), "server_cert": str(d / "server.pem"),
            "server_chain": str(d / "server-chain.pem"), "server_key": str(d / "server.key")}
