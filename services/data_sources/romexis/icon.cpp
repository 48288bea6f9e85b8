/*
 * Defines the icon text that the header declares, as a view of one string literal that lasts as
 * long as the program.
 */
#include "services/data_sources/romexis/icon.h"

namespace tavrinox::romexis {

// The included header's `extern` gives this constant external linkage; a `const` at namespace
// scope would otherwise stay private to this file and its users would not link. The adjacent
// literals are joined without line breaks, so the Base64 text is continuous.
const std::string_view ICON =
    "AAABAAEAMDAAAAEAIAASAwAAFgAAAIlQTkcNChoKAAAADUlIRFIAAAAwAAAAMAgGAAAAVwL5hwAAAtlJREFUeNrdmkty00AQhluq"
    "HCELj+zLwIZKHEJejoONoQpukMPAjipSCYu8LctJwYZNbgIY5xTNwho9RtPy9IxiJGZjlaQZf231dP/dMkDDh7fshvXjB/QQARAA"
    "QH4CgHLOw/gCxtdA+YwPC2tl5xXWQpifbHpWBqwfP6D2C1cIn/2++WlXy+o3AR4QoDWM0MiAOsLLe8SgaITfFHgvPieOJqg1oAnw"
    "8pzoh6h9Ak2Az60lDfjXodIGXvTGmBjQuF8+c7ymLs6Bf/z03Dhjtt5/qxw+NYAJ//jxGTvlzz+/SI7Fu3tneMnlp0+A6TYO48+X"
    "DXd4VKPQiuATI042HOFzT4C5Yasy4nTTHh5Bv4lNo01hk374XhptErdRjTjrQjCIrOAzLuQGn7ohHSrF23sQozvttNnXLT68uolZ"
    "cZ4JnzPkzZSez4HPbmJ+kiIIDOO8fjoXHtUoxMiwBL9xkipzQVP4XBjlygNdacfJsBXAK4nMQttQbrAEfrFhaRdi6bJUSjw9/Oys"
    "S04NemM7OZ/mAa6qLJEHzGENj0hJCQNJXNFwhddICTM9Xwt4nRplFSM1gM9t4lXAB4ehXbQpEZW+VRmoGWI4hWA4XQgzYszOtytv"
    "HvgF/zatYXU9yvh68HpCG3HxqjL4ghq1hddBBP2QvPX31U41zQO9lDAQZkvUqLwnOCwx4nq3gs5HQUqYqkpajaqqUkYcrRE3e25t"
    "m4IaNZXETD3f3r+ljbjdt+856TbxU+n59t4NacSv8MC6YeZzixEXPd/evaaNmBxYiUqfXYw46vn2zhVtRNRji0qfXYwscSGTJNXZ"
    "vtQu0emes0XlGqcYkeeCo4ldDZt50p2Xl6nb2MAjoUbd233mGbazdWENL9dK9mRrdIerhHdtz//8MfLKe6M1hiffE7eGETYBXv76"
    "2hfdYhBhU+DJN/WLV5n1hy/9q4Hoh1h3eKM/e4jeGOsQbf7b8Re3xyXbdCRfmgAAAABJRU5ErkJggg==";

} // namespace tavrinox::romexis
