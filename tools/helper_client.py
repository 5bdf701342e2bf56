"""The client of `ivra-helper serve` that tools/protocol.py and bench/compare_bench.py share: it
starts the helper with pipes and exchanges lines with it, and parses nothing. Python 3.9 or
later, standard library only.

  session = Serve(helper, env={"HOME": home})   # a value sets a variable, None removes it
  session.send(b'{"jsonrpc":"2.0","id":1,"method":"hello"}\\n')
  line = session.read_line(timeout=10)           # bytes without the line feed; None at the end or on timeout
  status, usage = session.finish()               # input closed, the rest of the output read, exit awaited

send() and read_line() may run on two threads at once, as a client that pipelines many requests
must: the helper answers while it reads, and a pipe holds only so much of either side.
"""
import os
import select
import subprocess
import threading

CHUNK = 1 << 20


def environment(changes):
    """This process's environment with `changes` made (None removes a variable)."""
    env = dict(os.environ)
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class Serve:
    """One `HELPER serve` over pipes; its standard error is this process's."""

    def __init__(self, helper, env=None, prefix=None):
        """`prefix`: a command that runs the helper (["taskset", "-c", "3"]); it must exec it,
        so that `pid` is the helper's."""
        self.process = subprocess.Popen((prefix or []) + [helper, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        bufsize=0, env=environment(env))
        self.pid = self.process.pid
        self._out = self.process.stdout.fileno()
        self._buffer = bytearray()
        self._scan = 0  # no line feed in the buffer before this
        self._ended = False
        self._writer = None

    def send(self, data):
        """Writes all of `data` (bytes)."""
        view = memoryview(data)
        while view:
            view = view[os.write(self.process.stdin.fileno(), view):]

    def send_in_background(self, data):
        """Writes `data` from a thread of its own while this one reads the answers; finish()
        waits for it."""
        self._writer = threading.Thread(target=self.send, args=(data,))
        self._writer.start()

    def read_line(self, timeout=None):
        """The next line of the helper's output without its line feed; None at the end, or when
        none comes within `timeout` seconds (output already waiting counts even for 0)."""
        while True:
            at = self._buffer.find(b"\n", self._scan)
            if at >= 0:
                line = bytes(self._buffer[:at])
                del self._buffer[:at + 1]
                self._scan = 0
                return line
            self._scan = len(self._buffer)
            if self._ended:
                return None
            if timeout is not None:
                ready, _, _ = select.select([self._out], [], [], timeout)
                if not ready:
                    return None
            chunk = os.read(self._out, CHUNK)
            if not chunk:
                self._ended = True
                return None
            self._buffer += chunk

    def skip_lines(self, count):
        """Reads the next `count` lines and drops them, a chunk at a time, with no work per line
        but counting line feeds and nothing kept of a line but its end; False when the output
        ended first."""
        pending, self._buffer, self._scan = self._buffer, bytearray(), 0
        while True:
            have = pending.count(b"\n")
            if have >= count:
                at = -1
                for _ in range(count):
                    at = pending.find(b"\n", at + 1)
                self._buffer += pending[at + 1:]
                return True
            count -= have
            pending = os.read(self._out, CHUNK)
            if not pending:
                self._ended = True
                return False

    def close_input(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()

    def finish(self):
        """Waits for a background send, closes the helper's input, reads its output to the end
        and waits for its exit: the exit status (negative for a signal, as subprocess has it) and
        its resource usage (os.wait4's)."""
        if self._writer is not None:
            self._writer.join()
            self._writer = None
        self.close_input()
        while os.read(self._out, CHUNK):
            pass
        self.process.stdout.close()
        _, status, usage = os.wait4(self.pid, 0)
        self.process.returncode = os.waitstatus_to_exitcode(status)
        return self.process.returncode, usage


def run_serve(helper, data, env=None, timeout=60):
    """One `HELPER serve` fed `data` (bytes) to its end: a subprocess.CompletedProcess with both
    output streams."""
    return subprocess.run([helper, "serve"], input=data, capture_output=True, timeout=timeout,
                          env=environment(env))
