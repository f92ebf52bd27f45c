#!/usr/bin/python3
"""The installed tree, as an operator and a module's author meet it.

    install_test.py SOURCE_DIR BUILD_DIR

- cmake --install with DESTDIR and a prefix puts every file under DESTDIR and
  names the prefix, never DESTDIR, inside them;
- installed to a real prefix: tarq-host --version; a C module built outside
  the tree with `pkg-config --cflags --libs tarq` alone is loaded by the
  installed tarq-host and its console command runs; the sample configuration
  loads the installed modules;
- systemd-analyze verify passes on the installed unit;
- under a service manager's notify socket, tarq-host says READY=1 once its
  devices run and STOPPING=1 when SIGTERM begins the stop.
Every wait is bounded; a failure names what it checked.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(args, env=None, cwd=None, timeout=120):
    return subprocess.run(args, env=env, cwd=cwd, timeout=timeout, capture_output=True, text=True)


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    r = run(["cmake", "--install", build, "--prefix", prefix], env=env)
    check(r.returncode == 0, "cmake --install --prefix %s: %s" % (prefix, r.stderr.strip()))


def destdir_install(build, tmp):
    destdir = os.path.join(tmp, "stage")
    install(build, "/opt/tarq", destdir)
    root = destdir + "/opt/tarq"
    expected = [
        "bin/tarq-host",
        "lib/libtarqhost.so",
        "lib/tarq/modules/zentrop.so",
        "lib/tarq/modules/pelcane.so",
        "include/tarq/module.h",
        "include/tarq/buildopts.h",
        "lib/pkgconfig/tarq.pc",
        "lib/systemd/system/tarq-host.service",
        "lib/sysusers.d/tarq.conf",
        "etc/tarq/tarq.conf",
    ]
    for rel in expected:
        check(os.path.isfile(os.path.join(root, rel)), "DESTDIR install has %s" % rel)
    outside = [os.path.join(d, f) for d, _, fs in os.walk(destdir) for f in fs
               if not os.path.join(d, f).startswith(root + "/")]
    check(not outside, "nothing installed outside the prefix: %s" % outside[:3])
    for rel in ["lib/pkgconfig/tarq.pc", "lib/systemd/system/tarq-host.service", "etc/tarq/tarq.conf"]:
        path = os.path.join(root, rel)
        if os.path.isfile(path):
            text = open(path).read()
            check(destdir not in text, "%s does not name DESTDIR" % rel)
            check("/opt/tarq/" in text, "%s names the prefix" % rel)
    unit = os.path.join(root, "lib/systemd/system/tarq-host.service")
    if os.path.isfile(unit):
        text = open(unit).read()
        for line in ["Type=notify", "User=tarq", "NoNewPrivileges=yes", "ProtectSystem=strict",
                     "ReadWritePaths=/opt/tarq/var/lib/tarq",
                     "ExecStart=/opt/tarq/bin/tarq-host -c /opt/tarq/etc/tarq/tarq.conf"]:
            check(line in text.splitlines(), "the unit has '%s'" % line)


def out_of_tree_module(source, prefix, tmp):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib/pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "tarq"], env=env)
    check(flags.returncode == 0, "pkg-config finds tarq: %s" % flags.stderr.strip())
    module_dir = os.path.join(tmp, "modules")
    os.makedirs(module_dir)
    module = os.path.join(module_dir, "greeter.so")
    cc = run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-fPIC", "-shared", "-fvisibility=hidden",
              "-o", module, os.path.join(source, "tests/fixtures/external_module/greeter.c")]
             + flags.stdout.split())
    check(cc.returncode == 0, "the module builds against the installed headers: %s" % cc.stderr.strip())
    if cc.returncode != 0:
        return
    nm = run(["nm", "-D", "--defined-only", module])
    check(not any(" tarq_" in line or " __tarq_" in line for line in nm.stdout.splitlines()),
          "the module defines no host function")
    conf = os.path.join(tmp, "greeter.conf")
    with open(conf, "w") as f:
        f.write("[general]\nmodule_dir = %s\nmodules = greeter.so\nvar_dir = %s\n"
                % (module_dir, os.path.join(tmp, "var-greeter")))
    host = os.path.join(prefix, "bin/tarq-host")
    r = run([host, "-c", conf, "--check-modules"])
    check(r.returncode == 0 and "ok: greeter" in r.stdout, "the installed host loads it: %s%s" % (r.stdout, r.stderr))
    r = run([host, "-c", conf, "-x", "greeter hello"])
    check(r.returncode == 0 and "hello from greeter" in r.stdout,
          "its console command runs: rc %d, %s%s" % (r.returncode, r.stdout, r.stderr))
    r = run([host, "-c", os.path.join(prefix, "etc/tarq/tarq.conf"), "--check-modules"])
    check(r.returncode == 0 and "ok: zentrop" in r.stdout and "ok: pelcane" in r.stdout,
          "the sample configuration loads the installed modules: %s%s" % (r.stdout, r.stderr))


def notify(prefix, tmp):
    path = os.path.join(tmp, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(30)
    conf = os.path.join(tmp, "service.conf")
    with open(conf, "w") as f:
        f.write("[general]\nmodules =\nvar_dir = %s\n" % os.path.join(tmp, "var-service"))
    env = dict(os.environ, NOTIFY_SOCKET=path)
    proc = subprocess.Popen([os.path.join(prefix, "bin/tarq-host"), "-c", conf], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        messages = []

        def receive(what):
            while True:
                try:
                    data = sock.recv(4096).decode()
                except socket.timeout:
                    check(False, "tarq-host says %s within 30 s (heard %s)" % (what, messages))
                    return False
                messages.append(data)
                if what in data.split("\n"):
                    return True

        ready = receive("READY=1")
        proc.send_signal(signal.SIGTERM)
        if ready:
            receive("STOPPING=1")
        rc = proc.wait(timeout=30)
        check(rc == 0, "tarq-host stops with 0 after SIGTERM, not %d" % rc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        sock.close()


def main():
    source, build = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tarq-install-") as tmp:
        destdir_install(build, tmp)
        prefix = os.path.join(tmp, "prefix")
        install(build, prefix)
        host = os.path.join(prefix, "bin/tarq-host")
        r = run([host, "--version"])
        check(r.returncode == 0 and r.stdout.startswith("tarq-host "), "--version: %s" % r.stdout)
        out_of_tree_module(source, prefix, tmp)
        unit = os.path.join(prefix, "lib/systemd/system/tarq-host.service")
        r = run(["systemd-analyze", "verify", unit])
        check(r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(),
              "systemd-analyze verify passes silently: %s%s" % (r.stdout, r.stderr))
        notify(prefix, tmp)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
