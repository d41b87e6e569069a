"""A terminal for tests: tmux runs a command in a pseudo-terminal of its own
(a server on a socket in the test's directory, no user configuration), the
test types with send-keys and reads the screen with capture-pane."""

import os
import shutil
import subprocess
import time


def have_tmux():
    return shutil.which("tmux") is not None


class Terminal:
    """One terminal of columns x rows; several in one test directory are
    told apart by name (each has a tmux server of its own)."""

    def __init__(self, work, command, name="tmux", columns=80, rows=24):
        self.tmux = ["tmux", "-S", os.path.join(work, name + ".sock"), "-f", "/dev/null"]
        self.run("new-session", "-d", "-x", str(columns), "-y", str(rows), "-s", "t", command)

    def run(self, *args):
        return subprocess.run(self.tmux + list(args), check=True, capture_output=True,
                              text=True).stdout

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "t")

    def keys(self, *keys):
        self.run("send-keys", "-t", "t", *keys)

    def type(self, text):
        for ch in text:
            self.keys("-l", ch)

    def send_bytes(self, data):
        """Bytes as a terminal sends them for one key (an escape sequence)."""
        self.keys("-H", *[f"{b:02x}" for b in data])

    def paste(self, text):
        """Text arriving at once, as a paste does (newlines become Enter)."""
        self.run("set-buffer", "-b", "p", "--", text)
        self.run("paste-buffer", "-d", "-b", "p", "-t", "t")

    def wait_for(self, text, seconds=10.0):
        deadline = time.monotonic() + seconds
        while True:
            screen = self.screen()
            if text in screen:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"never saw {text!r}; the screen:\n{screen}")
            time.sleep(0.05)

    def wait_for_after(self, marker, text, seconds=10.0):
        """Waits until text is shown below the first line showing marker."""
        deadline = time.monotonic() + seconds
        while True:
            screen = self.screen()
            if marker in screen and text in screen.split(marker, 1)[1]:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"never saw {text!r} after {marker!r}; the screen:\n{screen}")
            time.sleep(0.05)

    def resize(self, columns, rows):
        self.run("resize-window", "-t", "t", "-x", str(columns), "-y", str(rows))

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True)


def check(condition, message, screen):
    if not condition:
        raise AssertionError(f"{message}; the screen:\n{screen}")
