tesmar_test(platform_text_test SOURCES text_test.cpp DEPS platform_text)
tesmar_test(platform_text_str_test SOURCES str_test.cpp DEPS platform_text)
