tesmar_library(platform_proc SOURCES proc.cpp DEPS platform_errors Threads::Threads)
