#Rules of the shared outgoing HTTP client : the redirect check and the
#user - agent transport.
lantora_library(utils_httpclient SOURCES redirect.cpp useragent.cpp DEPS platform_httpclient)
    lantora_test(utils_httpclient_test SOURCES redirect_test.cpp DEPS utils_httpclient testsupport_httpserver)
