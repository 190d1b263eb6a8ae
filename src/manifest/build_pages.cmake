# cmake -DNPM=... -DPAGES_DIR=... -DOUT_DIR=... -DSTAMP=... -P build_pages.cmake
# Builds the local pages and copies their output into this build tree. Build trees share the
# one pages/ folder, so the build and the copy run under a lock.
file(LOCK "${PAGES_DIR}/node_modules/.quillor-pages-build.lock" GUARD PROCESS TIMEOUT 900
     RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "cannot lock the page build: ${lock_result}")
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${PAGES_DIR}"
                RESULT_VARIABLE build_result)
if(NOT build_result EQUAL 0)
  message(FATAL_ERROR "the page build failed (npm run build in ${PAGES_DIR}): ${build_result}")
endif()
if(NOT EXISTS "${PAGES_DIR}/dist/index.html")
  message(FATAL_ERROR "the page build wrote no ${PAGES_DIR}/dist/index.html")
endif()
file(REMOVE_RECURSE "${OUT_DIR}")
file(COPY "${PAGES_DIR}/dist/" DESTINATION "${OUT_DIR}")
file(TOUCH "${STAMP}")
