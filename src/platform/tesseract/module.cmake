# Text recognition by Tesseract; built where pkg-config finds it (QUIMBLY_DESKTOP_BACKENDS).
quimbly_module(platform/tesseract USES platform LIBS PkgConfig::platform_tesseract gomp)
