#!/usr/bin/python3
# The accessibility tree (AT-SPI) of the product's window, for a page test:
# what a screen reader is given. Run on a private session bus
# (dbus-run-session); it prints the bus's address first, then answers one
# JSON line per command read on standard input:
#   rows    every table row that has a name: its name and states
#   regions the live regions' text now, and the other texts of the page
#   quit
import json
import os
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

def attributes(acc):
    try:
        return dict(a.split(':', 1) for a in acc.getAttributes() if ':' in a)
    except Exception:
        return {}


def walk(acc, depth=0):
    if acc is None or depth > 60:
        return
    yield acc
    try:
        n = acc.childCount
    except Exception:
        return
    for i in range(n):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def apps():
    # Read anew each time: the page changes under a cache that only events
    # would keep up to date, and this reader listens to none.
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None:
            app.set_cache_mask(Atspi.Cache.NONE)
            app.clear_cache()
            yield app


def rows():
    found = []
    for app in apps():
        for acc in walk(app):
            try:
                if acc.getRole() != pyatspi.ROLE_TABLE_ROW or not acc.name:
                    continue
                states = acc.getState()
                found.append({
                    'name': acc.name,
                    'selected': states.contains(pyatspi.STATE_SELECTED),
                    'selectable': states.contains(pyatspi.STATE_SELECTABLE),
                    'focused': states.contains(pyatspi.STATE_FOCUSED),
                    'focusable': states.contains(pyatspi.STATE_FOCUSABLE),
                    'actions': [acc.queryAction().getName(i) for i in range(acc.queryAction().nActions)]
                    if 'Action' in pyatspi.listInterfaces(acc) else [],
                })
            except Exception:
                continue
    return found


def text_of(acc):
    try:
        return acc.queryText().getText(0, -1)
    except Exception:
        return ''


def regions():
    # The live regions' text, and the text of everything else that is not in
    # one (the status box's lines among it), as a reader finds them now.
    live = []
    quiet = []
    for app in apps():
        for acc in walk(app):
            attrs = attributes(acc)
            text = text_of(acc)
            if attrs.get('live') in ('polite', 'assertive'):
                live.append({'live': attrs['live'], 'role': acc.getRoleName(), 'text': text})
            elif text and 'live' not in attrs and 'container-live' not in attrs:
                quiet.append(text)
    return {'live': live, 'quiet': quiet}


loop = GLib.MainLoop()


def on_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    cmd = line.strip()
    if cmd == 'rows':
        reply = rows()
    elif cmd == 'regions':
        reply = regions()
    elif cmd == 'quit':
        loop.quit()
        return False
    else:
        reply = {'error': 'unknown command ' + cmd}
    print(json.dumps(reply), flush=True)
    return True


def main():
    print('bus ' + os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True)
    # An application keeps its tree up to date for listeners: without them
    # the rows' states were seen to go stale here.
    pyatspi.Registry.registerEventListener(lambda e: None, 'object:children-changed', 'object:state-changed',
                                           'object:property-change', 'object:text-changed')
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    loop.run()


if __name__ == '__main__':
    main()
