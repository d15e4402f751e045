#!/usr/bin/python3
"""Reads back orvalis.exe's resources from the built file and checks them:
   exe_resources.py ORVALIS_EXE PROJECT_VERSION
the icon (every size the window, taskbar and shell ask for), the version
(fixed and string parts, from project()) and the application manifest
(the user's rights, DPI awareness, Common Controls v6, Windows 7 on).
Prints what it read; exits 1 on the first difference."""
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

exe, version = sys.argv[1], sys.argv[2]
failed = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what)
    if not ok:
        failed.append(what)


def resource(kind):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", exe], check=True,
                          capture_output=True).stdout


# The icon group: one entry per size (a width of 0 means 256).
group = resource(14)
_, _, count = struct.unpack_from("<HHH", group, 0)
sizes = sorted((group[6 + 14 * i] or 256) for i in range(count))
print(f"icon sizes {sizes}")
check(sizes == [16, 24, 32, 48, 64, 256], "the icon has 16, 24, 32, 48, 64 and 256 px")

# VERSIONINFO: the fixed part's numbers and the strings.
info = resource(16)
at = info.find(struct.pack("<I", 0xFEEF04BD))
check(at >= 0, "the version has its fixed part")
ms, ls = struct.unpack_from("<II", info, at + 8)
fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
want = ".".join((version.split(".") + ["0"] * 4)[:4])
print(f"file version {fixed}")
check(fixed == want, f"the file version is {want}")
text = info.decode("utf-16-le", errors="replace")
for key, value in [("ProductName", "Orvalis"), ("FileVersion", version), ("ProductVersion", version),
                   ("OriginalFilename", "orvalis.exe")]:
    at = text.find(key + "\0")
    got = text[at + len(key):].lstrip("\0").split("\0", 1)[0] if at >= 0 else None
    print(f"{key} {got!r}")
    check(got == value, f"{key} is {value}")

# The manifest.
manifest = resource(24)
root = ET.fromstring(manifest)
ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
      "c": "urn:schemas-microsoft-com:compatibility.v1",
      "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
      "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
level = root.find(".//v3:requestedExecutionLevel", ns)
check(level is not None and level.get("level") == "asInvoker", "the manifest asks for the user's own rights")
awareness = root.find(".//ws16:dpiAwareness", ns)
modes = [m.strip().lower() for m in (awareness.text if awareness is not None else "").split(",")]
print(f"dpiAwareness {modes}")
check(modes[:1] == ["permonitorv2"] and "system" in modes, "per-monitor V2 DPI awareness, system-aware after it")
aware = root.find(".//ws05:dpiAware", ns)
check(aware is not None and aware.text.strip().lower().startswith("true"), "system-aware where dpiAwareness is unknown")
controls = [a for a in root.iterfind(".//v1:dependentAssembly/v1:assemblyIdentity", ns)
            if a.get("name") == "Microsoft.Windows.Common-Controls"]
check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0", "Common Controls v6")
systems = {s.get("Id").lower() for s in root.iterfind(".//c:supportedOS", ns)}
print(f"supportedOS {sorted(systems)}")
check({"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
       "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"} <= systems,
      "supported from Windows 7 to 11")
sys.exit(1 if failed else 0)
