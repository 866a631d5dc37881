# Type information for the compiled module scripts.uplink_audit. Importing it
# is the acceptance run; these are the names that the run's harness binds.
import os as os
import sys as sys
from typing import Any

BASE: str
PASS: int
FAIL: list[Any]

def check(name: object, cond: object, detail: object = "") -> None: ...

# Each section binds its intermediate values as module attributes too; their
# types are the host application's.
def __getattr__(name: str) -> Any: ...
