"""Starts the real server binary (VELMORA_SERVER) in the foreground on a free
loopback port with its own data directory, and stops it again."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

PASSWORD = "secret"
START_SECONDS = 10
STOP_SECONDS = 5


def server_binary():
    path = os.environ.get("VELMORA_SERVER")
    if not path:
        raise unittest.SkipTest("VELMORA_SERVER names no server binary")
    return path


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RunningServer:
    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="velmora-python-")
        self.port = _free_port()
        data = os.path.join(self.directory, "data")
        os.mkdir(data)
        config = os.path.join(self.directory, "velmora.conf")
        with open(config, "w") as settings:
            settings.write("DataDir = %s\nAdminPassword = %s\nPort = %d\nLogLevel = debug\n"
                           % (data, PASSWORD, self.port))
        self.log_path = os.path.join(self.directory, "server.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [server_binary(), "-f"], env=dict(os.environ, VELMORA_CONFIG=config),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            self._wait_until_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_until_listening(self):
        deadline = time.monotonic() + START_SECONDS
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("server exited with %s:\n%s" % (self.process.returncode, self.log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("server not listening after %d s:\n%s"
                                       % (START_SECONDS, self.log()))
                time.sleep(0.05)

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")[-4000:]

    def kill(self):
        """Ends the server at once, as a crash would."""
        self.process.kill()
        self.process.wait(STOP_SECONDS)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_SECONDS)
        shutil.rmtree(self.directory, ignore_errors=True)
