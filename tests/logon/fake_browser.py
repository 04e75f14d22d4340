#!/usr/bin/env python3
"""A stand-in for the user's browser in the browser-logon tests.

    fake_browser.py MODE OUT CAFILE URL [more arguments...]

CAFILE "-" trusts the system's authorities. It writes what it saw to OUT (JSON: its arguments and the listener's last answer) when it is done.
MODE:
  follow      GET the URL and follow redirects with cookies (the provider's login and consent, then
              the redirect to the driver's listener), trusting CAFILE for https;
  favicon     GET /favicon.ico from the listener that the URL's redirect_uri names;
  wrongstate  send the listener a callback with a code and a state that is not the one sent;
  error       send the listener a callback with the right state, an error and a description;
  encoded     send the listener the right state and a code that needs percent-encoding;
  idle        connect to the listener and send nothing for twenty seconds;
  hold        write OUT at once, then sleep for twenty seconds without calling back;
  errorlines  send the listener a callback with the right state and an error and description that
              hold CR, LF and other control characters.
"""
import http.cookiejar
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse
import urllib.request


class KeepErrors(urllib.request.HTTPErrorProcessor):
    """Redirects are followed; other answers, errors included, are kept as they came."""

    def http_response(self, request, response):
        if 300 <= response.status < 400:
            return super().http_response(request, response)
        return response

    https_response = http_response


def fetch(url, cafile):
    ctx = ssl.create_default_context(cafile=None if cafile == "-" else cafile)
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
                                         urllib.request.HTTPSHandler(context=ctx), KeepErrors)
    with opener.open(url, timeout=30) as resp:
        return resp.status, resp.read().decode("utf-8", "replace")


def main():
    mode, out, cafile, url = sys.argv[1:5]
    seen = {"argv": sys.argv[1:]}
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True))
    redirect = query.get("redirect_uri", "")
    state = query.get("state", "")
    try:
        if mode == "follow":
            seen["status"], seen["body"] = fetch(url, cafile)
        elif mode == "hold":
            with open(out + ".tmp", "w") as f:
                json.dump(seen, f)
            os.replace(out + ".tmp", out)
            time.sleep(20)
            return
        elif mode == "idle":
            parts = urllib.parse.urlsplit(redirect)
            sock = socket.create_connection((parts.hostname, parts.port))
            time.sleep(20)
            sock.close()
        else:
            base = redirect.rsplit("/", 1)[0]
            target = {
                "favicon": base + "/favicon.ico",
                "wrongstate": redirect + "?code=abc&state=not-" + state,
                "error": redirect + "?state=" + state + "&error=access_denied&error_description=User+said+no",
                "encoded": redirect + "?code=" + urllib.parse.quote("c/d+e f", safe="") + "&state=" + state,
                "errorlines": redirect + "?state=" + state + "&error=access_denied%0D%0AFORGED" +
                              "&error_description=User+said%0Ano%07%1B%7F",
            }[mode]
            seen["status"], seen["body"] = fetch(target, cafile)
    except Exception as e:  # noqa: BLE001 - the test reads what went wrong
        seen["error"] = repr(e)
    with open(out + ".tmp", "w") as f:
        json.dump(seen, f)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
