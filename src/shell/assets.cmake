# The page's assets and the application icon, made at build time and carried
# in the program. Included from this folder's CMakeLists.txt.
find_package(PNG REQUIRED)
pkg_check_modules(QM_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# Build-time tools.
add_executable(quillmere_embed_assets tools/embed_assets.cpp)
target_link_libraries(quillmere_embed_assets PRIVATE PkgConfig::QM_BROTLI)
add_executable(quillmere_make_icons tools/make_icons.cpp)
target_link_libraries(quillmere_make_icons PRIVATE PNG::PNG)

file(GLOB_RECURSE QM_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(QM_WEB_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/web_assets_data.cpp)
add_custom_command(OUTPUT ${QM_WEB_ASSETS_CPP}
  COMMAND quillmere_embed_assets ${QM_WEB_ASSETS_CPP} ${CMAKE_SOURCE_DIR}/web ${QM_WEB_FILES}
  DEPENDS quillmere_embed_assets ${QM_WEB_FILES}
  COMMENT "Embedding the page's assets")
set(QM_APP_ICON_CPP ${CMAKE_CURRENT_BINARY_DIR}/app_icon_data.cpp)
add_custom_command(OUTPUT ${QM_APP_ICON_CPP}
  COMMAND quillmere_make_icons ${QM_APP_ICON_CPP}
  DEPENDS quillmere_make_icons
  COMMENT "Drawing the application icon")

