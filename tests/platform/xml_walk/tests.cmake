tesmar_test(platform_xml_walk_test SOURCES walk_test.cpp DEPS platform_xml)
