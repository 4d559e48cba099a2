tesmar_library(platform_text_slice
  SOURCES slice.cpp
  DEPS platform_errors fmt::fmt)
