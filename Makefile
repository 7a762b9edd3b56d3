# The two ways in: `make run` starts the service, `make check` runs every test.
.PHONY: run check build clean
run:
	bash scripts/run.sh
check:
	bash scripts/check.sh
build:
	bash scripts/setup.sh && bash scripts/build.sh release
clean:
	rm -rf build
