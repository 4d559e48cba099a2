tesmar_bench(bench_zip
  SOURCES zip_bench.cpp
  DEPS platform_zip platform_fs)
