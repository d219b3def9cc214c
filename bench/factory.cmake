# Lookup cost of the creator registry.
xrw_add_bench(xrw_factory_bench factory_lookup_bench.cpp)
