#!/usr/bin/python3
"""Loads pages of the built site in headless Chromium and checks them: no
console error, no uncaught exception, no failed load, every image loaded,
and a screenshot that is not blank (saved in SITE/../screenshots).

    /usr/bin/python3 docs/browser_check.py SITE PAGE[=N]...
    /usr/bin/python3 docs/browser_check.py build-docs/html index.html \
        auto_examples/plot_classification.html=1

PAGE=N asks for at least N images on the page.

Chromium is driven through its DevTools protocol on a pipe
(--remote-debugging-pipe), with a fresh profile and no network services.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import matplotlib.image
import numpy as np

TIMEOUT = 60


class Browser:
    def __init__(self, profile):
        flags = [
            "--headless",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--hide-scrollbars",
            f"--user-data-dir={profile}",
            "--remote-debugging-pipe",
            "--window-size=1280,1000",
        ]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        # The protocol runs over file descriptors 3 (to Chromium) and 4.
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        os.set_inheritable(to_browser_read, True)
        os.set_inheritable(from_browser_write, True)
        self.process = subprocess.Popen(
            ["chromium", *flags, "about:blank"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            pass_fds=(3, 4),
            preexec_fn=lambda: (os.dup2(to_browser_read, 3), os.dup2(from_browser_write, 4)),
        )
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer, self.next_id, self.events = b"", 0, []

    def send(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.wait(lambda m: m.get("id") == self.next_id)

    def wait(self, done, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                message = json.loads(raw)
                if "error" in message:
                    raise RuntimeError(f"Chromium: {message['error']}")
                if "method" in message:
                    self.events.append(message)
                if done(message):
                    return message.get("result", message.get("params"))
            if time.monotonic() > deadline:
                raise TimeoutError("Chromium did not answer")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium exited")
            self.buffer += chunk

    def close(self):
        # Browser.close lets Chromium end its helper processes and finish
        # with the profile before the profile is removed.
        try:
            os.write(
                self.to_browser,
                json.dumps({"id": self.next_id + 1, "method": "Browser.close"}).encode() + b"\0",
            )
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def problems_of(events, session):
    """Console errors, uncaught exceptions and failed loads of one page."""
    found = []
    for event in events:
        if event.get("sessionId") != session:
            continue
        method, params = event["method"], event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            found.append(
                "console: "
                + " ".join(str(a.get("value", a.get("description"))) for a in params["args"])
            )
        elif method == "Runtime.exceptionThrown":
            found.append("exception: " + params["exceptionDetails"].get("text", "?"))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            found.append(f"log: {entry['text']} {entry.get('url', '')}")
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            found.append(f"load failed: {params.get('errorText')}")
    return found


def check_page(browser, site, page, screenshots, least_images):
    target = browser.send("Target.createTarget", url="about:blank")["targetId"]
    session = browser.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    for domain in ("Page", "Runtime", "Log", "Network"):
        browser.send(f"{domain}.enable", session)
    url = (Path(site).resolve() / page).as_uri()
    browser.send("Page.navigate", session, url=url)
    browser.wait(
        lambda m: m.get("method") == "Page.loadEventFired" and m.get("sessionId") == session
    )
    images = browser.send(
        "Runtime.evaluate",
        session,
        returnByValue=True,
        expression=(
            "Array.from(document.images).map(i => [i.currentSrc, i.complete && i.naturalWidth > 0])"
        ),
    )["result"]["value"]
    # The whole page, up to a height that keeps the picture small.
    size = browser.send("Page.getLayoutMetrics", session)["cssContentSize"]
    clip = {"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 5000), "scale": 1}
    shot = browser.send(
        "Page.captureScreenshot", session, format="png", clip=clip, captureBeyondViewport=True
    )["data"]
    path = Path(screenshots) / (page.replace("/", "_").replace(".html", ".png"))
    path.write_bytes(base64.b64decode(shot))
    pixels = matplotlib.image.imread(path)[..., :3]
    # Not blank: many pixels differ from the most common colour (the page's
    # background), and the picture is not one flat colour.
    flat = pixels.reshape(-1, 3)
    values, counts = np.unique((flat * 255).astype(np.uint8), axis=0, return_counts=True)
    background = values[counts.argmax()]
    inked = np.any(np.abs(flat * 255 - background) > 24, axis=1).mean()
    problems = problems_of(browser.events, session)
    problems += [f"image not loaded: {src}" for src, loaded in images if not loaded]
    if len(images) < least_images:
        problems.append(f"{len(images)} images, expected at least {least_images}")
    if inked < 0.02:
        problems.append(f"screenshot {path} is blank ({inked:.1%} of pixels inked)")
    browser.send("Target.closeTarget", targetId=target)
    return problems, len(images), inked, path


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    site, pages = sys.argv[1], sys.argv[2:]
    screenshots = Path(site).resolve().parent / "screenshots"
    screenshots.mkdir(exist_ok=True)
    failed = False
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
        browser = Browser(profile)
        try:
            for argument in pages:
                page, _, least = argument.partition("=")
                problems, images, inked, path = check_page(
                    browser, site, page, screenshots, int(least or 0)
                )
                print(f"{page}: {images} images, {inked:.0%} of the screenshot inked ({path})")
                for problem in problems:
                    print(f"  {problem}")
                failed |= bool(problems)
        finally:
            browser.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
