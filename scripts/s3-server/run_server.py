"""Runs one server of the local S3 stack: run_server.py CONF_FILE APP_NAME.

The server library reads /etc/swift/swift.conf unless told otherwise, so the configuration
directory beside CONF_FILE is installed before anything else is loaded.
"""
import os
import sys

from swift.common import constraints, storage_policy, utils

utils.set_swift_dir(os.path.dirname(sys.argv[1]))
constraints.reload_constraints()
storage_policy.reload_storage_policies()

from swift.common.wsgi import run_wsgi  # noqa: E402  (must follow the directory switch)

sys.exit(run_wsgi(sys.argv[1], sys.argv[2], verbose=True))
