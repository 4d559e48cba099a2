tesmar_test(platform_proc_test SOURCES proc_test.cpp DEPS platform_proc)
