"""The README's usage example runs as written."""

import os
import re

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def test_usage_example_runs():
    with open(README) as f:
        example = re.findall(r"```python\n(.*?)```", f.read(), re.S)[0]
    exec(compile(example, "README.md", "exec"), {})
