"""docs/api.md against the daemon's route table."""

import collections
import re
import uuid

from support.daemon import ROOT

OPERATION = r"`(GET|PUT|POST|DELETE) (/[^`?]*)"


def test_the_documented_operations_are_exactly_the_routed_ones(daemon):
    rows = [line for line in (ROOT / "docs/api.md").read_text().splitlines() if line.startswith("| `")]
    operations = [operation for row in rows for operation in re.findall(OPERATION, row.split("|")[1])]
    methods = collections.defaultdict(set)
    for method, path in operations:
        methods[path].add(method)
    assert (len(operations), len(methods)) == (72, 56)

    table = (ROOT / "daemon/api/routes.cpp").read_text()
    assert sorted(re.findall(r'\{"(\w+)", "(/.*?)"', table)) == sorted(operations)
    for path, documented in methods.items():
        # No route takes PATCH, so the daemon names those that the path has without running any.
        answer = daemon.request("PATCH", re.sub(r"\{\w+\}", str(uuid.uuid4()), path))
        assert answer.status == 405, path
        assert set(answer.headers["Allow"].split(",")) - {"HEAD"} == documented, path
