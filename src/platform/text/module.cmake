tesmar_library(platform_text SOURCES text.cpp case.cpp datetime.cpp DEPS nlohmann_json::nlohmann_json ICU::uc)
