# Device-target selection and the per-target compile rules shared by every family.

function(quandrel_resolve_device out_var)
  set(target "${QUANDREL_DEVICE}")
  if(target STREQUAL "auto")
    set(target "host")
    find_program(_qd_nvidia_smi nvidia-smi)
    find_program(_qd_nvcc nvcc HINTS "$ENV{CUDA_PATH}/bin" /usr/local/cuda/bin)
    if(_qd_nvidia_smi AND _qd_nvcc)
      execute_process(COMMAND "${_qd_nvidia_smi}" -L RESULT_VARIABLE _qd_rc
                      OUTPUT_VARIABLE _qd_gpus ERROR_QUIET)
      if(_qd_rc EQUAL 0 AND _qd_gpus MATCHES "GPU")
        set(target "cuda")
      endif()
    endif()
  endif()
  if(NOT target MATCHES "^(cuda|host)$")
    message(FATAL_ERROR "QUANDREL_DEVICE must be auto, cuda or host (got '${QUANDREL_DEVICE}')")
  endif()
  set(${out_var} "${target}" PARENT_SCOPE)
endfunction()

# No fast math anywhere and no contraction the source does not write: CPU references and host-device
# kernels fuse nothing, device code fuses only explicit fmaf.
function(quandrel_apply_numeric_flags target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -fno-fast-math>)
    # clang takes a product with 1 for the value itself and may then compute a select between the
    # two as the product, which quiets a signalling NaN the source passes through unchanged; g++ and
    # nvcc keep the operations as written. With operations that may trap, clang keeps them too.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-ffp-exception-behavior=maytrap>)
    endif()
  elseif(MSVC)
    target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CXX>:/fp:precise>)
  endif()
  if(QUANDREL_DEVICE_TARGET STREQUAL "cuda")
    target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off>)
    endif()
    if(QUANDREL_PTXAS_REPORT)
      target_compile_options(${target} INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:-Xptxas=-v>)
    endif()
  else()
    target_compile_definitions(${target} INTERFACE QUANDREL_HOST_DEVICE=1)
  endif()
endfunction()

# A family library: its GPU units (.cu) compile with nvcc on the cuda target and as C++ against the
# host device on the host target; everything else is plain C++. BINDINGS are the units that only
# bind functions to Python (argument conversion and the calls into staging and launchers): they are
# over half of the build, nearly all of it pybind11's headers and templates, so a family's bindings
# compile as one unit (in under half the time). Under a checker they also build without
# optimisation (about two thirds of the time again; a small share of any run's time), their checks
# kept.
function(quandrel_add_family name)
  cmake_parse_arguments(QF "" "" "SOURCES;BINDINGS;LINK" ${ARGN})
  set(gpu_sources ${QF_SOURCES})
  list(FILTER gpu_sources INCLUDE REGEX "\\.cu$")
  if(QUANDREL_DEVICE_TARGET STREQUAL "host" AND gpu_sources)
    set_source_files_properties(${gpu_sources} PROPERTIES LANGUAGE CXX)
    quandrel_host_kernel_sources(${gpu_sources})
  endif()
  add_library(${name} STATIC ${QF_SOURCES})
  set(parts ${name})
  if(QF_BINDINGS)
    add_library(${name}_bindings OBJECT ${QF_BINDINGS})
    set_target_properties(${name}_bindings PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(QUANDREL_SANITIZE)
      target_compile_options(${name}_bindings PRIVATE -O0)
    endif()
    # (Its objects go into the family's archive.)
    target_link_libraries(${name} PRIVATE ${name}_bindings)
    list(APPEND parts ${name}_bindings)
  endif()
  foreach(part IN LISTS parts)
    # Linked into the module, whose only exports are its entry point and the driver flag; hidden like
    # the binding library's own namespace.
    set_target_properties(${part} PROPERTIES CXX_VISIBILITY_PRESET hidden CUDA_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${part} PUBLIC quandrel_platform pybind11::headers Python::Module ${QF_LINK})
  endforeach()
endfunction()
