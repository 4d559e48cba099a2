tesmar_library(platform_text SOURCES text.cpp DEPS nlohmann_json::nlohmann_json)
