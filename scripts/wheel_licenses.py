"""Adds the licences of the libraries that auditwheel grafted into a wheel.

auditwheel records the Debian package of every library it copied into
morvane.libs/ in the wheel's SBOM (.dist-info/sboms/auditwheel.cdx.json).
For each such package this puts Debian's copyright file
(/usr/share/doc/<package>/copyright) into the wheel as
.dist-info/licenses/morvane.libs/<package>/copyright, names it in METADATA
as a License-File (core metadata 2.4) and rewrites RECORD.

Usage: python scripts/wheel_licenses.py dist/morvane-...whl
"""

import base64
import hashlib
import json
import os
import re
import sys
import tempfile
import zipfile
from pathlib import Path

DOC_DIR = Path("/usr/share/doc")
LICENSE_FILE_METADATA_VERSION = (2, 4)


def debian_packages(sbom: dict) -> list[str]:
    names = {c["name"] for c in sbom.get("components", [])
             if c.get("purl", "").startswith("pkg:deb/")}
    return sorted(names)


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"{name},sha256={digest.decode()},{len(data)}"


def with_license_files(metadata: str, paths: list[str]) -> str:
    head, sep, body = metadata.partition("\n\n")
    version = re.search(r"^Metadata-Version: (\d+)\.(\d+)$", head, re.M)
    if tuple(map(int, version.groups())) < LICENSE_FILE_METADATA_VERSION:
        head = head.replace(version.group(0), "Metadata-Version: %d.%d" % LICENSE_FILE_METADATA_VERSION)
    head = "\n".join([head] + [f"License-File: {p}" for p in paths])
    return head + sep + body


def add_licenses(wheel: Path) -> list[str]:
    with zipfile.ZipFile(wheel) as zin:
        dist_info = next(n.split("/")[0] for n in zin.namelist()
                         if n.split("/")[0].endswith(".dist-info"))
        sbom = json.loads(zin.read(f"{dist_info}/sboms/auditwheel.cdx.json"))
        packages = debian_packages(sbom)
        if not packages:
            raise SystemExit(f"{wheel}: the SBOM names no Debian package")
        license_paths = [f"morvane.libs/{p}/copyright" for p in packages]
        added = {f"{dist_info}/licenses/{path}": (DOC_DIR / p / "copyright").read_bytes()
                 for p, path in zip(packages, license_paths)}

        fd, tmp = tempfile.mkstemp(dir=wheel.parent, suffix=".whl")
        os.close(fd)
        record = f"{dist_info}/RECORD"
        lines = []
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zout:
            for info in zin.infolist():
                if info.filename == record or info.filename in added:
                    continue
                data = zin.read(info)
                if info.filename == f"{dist_info}/METADATA":
                    data = with_license_files(data.decode(), license_paths).encode()
                zout.writestr(info, data)
                if not info.is_dir():
                    lines.append(record_line(info.filename, data))
            for name, data in added.items():
                zout.writestr(name, data)
                lines.append(record_line(name, data))
            zout.writestr(record, "\n".join(lines + [f"{record},,"]) + "\n")
    os.replace(tmp, wheel)
    return packages


def main() -> None:
    wheel = Path(sys.argv[1])
    packages = add_licenses(wheel)
    print(f"wheel: licences of {', '.join(packages)}", file=sys.stderr)


if __name__ == "__main__":
    main()
