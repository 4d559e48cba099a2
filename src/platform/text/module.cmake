tesmar_library(platform_text SOURCES text.cpp case.cpp DEPS nlohmann_json::nlohmann_json ICU::uc)
