"""Fails unless the file system of DIR keeps user extended attributes (object metadata lives there)."""
import os
import sys

import xattr

probe = os.path.join(sys.argv[1], ".xattr-probe")
open(probe, "w").close()
try:
    xattr.setxattr(probe, "user.s3test.probe", b"x" * 200)
    assert xattr.getxattr(probe, "user.s3test.probe") == b"x" * 200
finally:
    os.unlink(probe)
