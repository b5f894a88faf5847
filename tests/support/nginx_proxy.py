"""The relay on 127.0.0.1 behind nginx, as the README's deployment has it: the relay started on a
free port, nginx configured in a folder of its own (pid, error log, temporary files) and proxying
to it over kept-alive connections, and both ended by PID."""

import os
import shutil
import subprocess

CONF = """worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
daemon off;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    upstream relay {{
        server 127.0.0.1:{relay_port};
        keepalive 16;
    }}
    server {{
        listen {address}:{port}{ssl};
{tls}        location / {{
            proxy_pass http://relay;
{bind}            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
}}
"""

TLS = """        ssl_certificate {dir}/server.pem;
        ssl_certificate_key {dir}/server.key;
"""


def find_nginx():
    """nginx's path, or None where it is not installed."""
    return shutil.which("nginx") or shutil.which("/usr/sbin/nginx")


def start_relay(children, relay_program, *options):
    """Starts the relay on a free port of 127.0.0.1 with `options` and adds it to `children`;
    returns the port it listens on."""
    relay = subprocess.Popen([relay_program, "--listen", "127.0.0.1:0", "--threads", "2",
                              *options], stdout=subprocess.PIPE)
    children.append(relay)
    listening = relay.stdout.readline().decode()
    return int(listening.split("http://127.0.0.1:")[1].split()[0])


def start_nginx(children, nginx, folder, port, relay_port, tls=False, source=None,
                address="127.0.0.1", prefix=()):
    """Starts nginx on `address`:`port` in front of the relay on `relay_port` and adds it to
    `children`; its configuration is `folder`/nginx.conf and its log `folder`/error.log. With
    `tls` it serves `folder`'s server.pem and server.key (make_certificates); `source` is the
    address it connects to the relay from (None: the system's choice). `address` is the one it
    listens on, and `prefix` goes before its command line (e.g. a namespace's `ip netns exec`).
    Returns the process."""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as out:
        out.write(CONF.format(
            dir=folder, address=address, port=port, relay_port=relay_port, ssl=" ssl" if tls else "",
            tls=TLS.format(dir=folder) if tls else "",
            bind="" if source is None else f"            proxy_bind {source};\n"))
    proxy = subprocess.Popen([*prefix, nginx, "-p", folder, "-e", os.path.join(folder, "error.log"),
                              "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    children.append(proxy)
    return proxy


def stop(children):
    """Ends `children` in reverse order of start, by PID; one still running 5 s after it was asked
    to end is killed."""
    for child in reversed(children):
        child.terminate()
    for child in reversed(children):
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
