"""Debian's nginx, started by a test with a configuration of its own."""
import shutil
import socket
import subprocess
import time
from pathlib import Path

WAIT_SECONDS = 10


def nginx_conf(folder, http):
    """An nginx.conf that keeps nginx in the foreground and all its files in
    `folder`, with `http` (server blocks, includes) in its http block."""
    return """\
daemon off;
master_process off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
%(http)s}
""" % {"dir": folder, "http": http}


def start_nginx(case, folder, port):
    """Starts nginx with `folder`/nginx.conf (its prefix and error log in
    `folder`), stopped when `case` ends, and waits until it accepts on
    `port` of 127.0.0.1; fails `case` with nginx's error log if it does
    not."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    case.assertTrue(Path(nginx).exists(), "nginx is missing: apt-get install nginx")
    proc = subprocess.Popen([nginx, "-p", str(folder), "-e", str(folder / "error.log"),
                             "-c", str(folder / "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        proc.terminate()
        try:
            proc.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(WAIT_SECONDS)
    case.addCleanup(stop)
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    error_log = folder / "error.log"
    case.fail("nginx did not start: %s" % (error_log.read_text() if error_log.exists() else "no error log"))
