// What the form stream's reader and writer share: the filer base and the reading error.
#include "Filer.h"

EFilerError::EFilerError(std::size_t Offset, const std::string& What)
    : EReadError("Form stream error at offset " + std::to_string(Offset) + ": " + What), FOffset(Offset) {}

VCL_DEFINE_CLASS(TFiler, (void)b)
