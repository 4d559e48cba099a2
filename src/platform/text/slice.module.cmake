tesmar_library(platform_text_slice
  SOURCES slice.cpp slice_blocks.cpp
  DEPS platform_errors fmt::fmt)
