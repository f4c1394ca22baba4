.PHONY: setup demo test bench sanitize wheel probes fuzz stress memcheck tsan

setup:
	@bash scripts/setup.sh

demo: setup
	@.venv/bin/python examples/demo.py

# The self-contained wheel's check, the test suite on the normal and the
# sanitizer build, then the probes (docs/probes.md); durations through
# MORVANE_*_SECONDS.
test: setup
	@bash scripts/run_tests.sh

bench: setup
	@.venv/bin/python bench/run_all.py

# AddressSanitizer/UndefinedBehaviorSanitizer build of the extension in
# build/asan, run over the test suite; fails on any sanitizer report.
sanitize: setup
	@bash scripts/sanitize.sh

# A self-contained wheel in dist/: SuiteSparse, OpenBLAS and their runtime
# libraries grafted in by auditwheel, with their licences.
wheel: setup
	@bash scripts/wheel.sh

# The probes alone, on the normal build.
probes: fuzz stress memcheck

fuzz: setup
	@.venv/bin/python tests/probes/fuzz.py

stress: setup
	@.venv/bin/python tests/probes/stress.py

memcheck: setup
	@.venv/bin/python tests/probes/memory.py

# ThreadSanitizer build running the stress probe.
tsan: setup
	@bash scripts/tsan.sh
