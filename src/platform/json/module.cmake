find_path(TESMAR_RAPIDJSON_INCLUDE rapidjson/reader.h REQUIRED)

tesmar_library(platform_json
  SOURCES json.cpp
  DEPS platform_errors platform_fs platform_text nlohmann_json::nlohmann_json)
target_include_directories(platform_json PRIVATE ${TESMAR_RAPIDJSON_INCLUDE})
