# Shortcuts; the scripts in scripts/ do the work.
.PHONY: run test fuzz bench
run:
	./scripts/run.sh
test:
	./scripts/test.sh
fuzz:
	./scripts/fuzz.sh
bench:
	./scripts/bench.sh
