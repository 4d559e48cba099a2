tesmar_test(platform_text_test SOURCES text_test.cpp DEPS platform_text)
