# A ten-unit sale's recording on a disk whose syncs take 100 ms: the thread
# that records it, and the whole until it is on the disk, before and after.
if(TARGET vekta_kiosk AND TARGET vekta_slow_sync)
  vekta_add_bench(bench_kiosk_sale_syncs SOURCES ../bench/kiosk_sale_syncs.cpp LIBS vekta_kiosk)
  add_dependencies(bench_kiosk_sale_syncs vekta_slow_sync)
  target_compile_definitions(bench_kiosk_sale_syncs PRIVATE
    VEKTA_SLOW_SYNC="$<TARGET_FILE:vekta_slow_sync>")
endif()
