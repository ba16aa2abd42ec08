# Prints the size of each file in FILES.
foreach(file IN LISTS FILES)
  file(SIZE ${file} size)
  get_filename_component(name ${file} NAME)
  message(STATUS "${name}: ${size} bytes")
endforeach()
