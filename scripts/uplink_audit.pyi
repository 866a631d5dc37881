"""v9.19.3-image 免费模型图片能力接入验证"""
# Type information for the compiled module scripts.uplink_audit. Importing it
# is the acceptance run; these are the names that the run's harness binds. The
# docstrings are the module's own (a test holds them equal to its __doc__s).
import os as os
import sys as sys
from typing import Any

BASE: str
PASS: int
FAIL: list[Any]

def check(name: object, cond: object, detail: object = "") -> None:
    """check(name, cond, detail='')"""

# Each section binds its intermediate values as module attributes too; their
# types are the host application's.
def __getattr__(name: str) -> Any: ...
