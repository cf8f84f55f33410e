# Text recognition by Tesseract; built where pkg-config finds it (QUIMBLY_DESKTOP_BACKENDS).
quimbly_module(platform/tesseract USES base platform LIBS PkgConfig::platform_tesseract gomp)
