quimbly_module(platform/loopback USES base platform platform/http)
