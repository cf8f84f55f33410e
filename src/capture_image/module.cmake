# Captured screen pictures as PNG, reduced to a bounded size.
quimbly_module(capture_image USES base locale)
