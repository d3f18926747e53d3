# For build-time scripts that generate sources: writes `content` to `path` only when it differs
# from what is there, so that dependants are not rebuilt for nothing.
function(trevalo_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
