tesmar_library(platform_text SOURCES text.cpp case.cpp datetime.cpp str.cpp DEPS nlohmann_json::nlohmann_json ICU::uc fmt::fmt)
